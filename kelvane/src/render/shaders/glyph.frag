#version 450
// Glyphs: the vertex colour's red, green and blue with the atlas coverage (red channel)
// as alpha, faint coverage dropped, over the cell's background where the rectangle
// covers the cell. The result is what the background and then the glyph, blended one
// after the other, would leave.
layout(set = 0, binding = 0) uniform texture2D atlas_texture;
layout(set = 0, binding = 1) uniform sampler atlas_sampler;

layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in vec4 v_color;
layout(location = 2) flat in vec4 v_background;
layout(location = 3) flat in vec4 v_uv_bounds;
layout(location = 4) in vec2 v_cell;

layout(location = 0) out vec4 out_color;

void main() {
    float alpha = 0.0;
    if (all(greaterThanEqual(v_uv, v_uv_bounds.xy)) && all(lessThanEqual(v_uv, v_uv_bounds.zw))) {
        alpha = texture(sampler2D(atlas_texture, atlas_sampler), v_uv).r;
    }
    if (alpha < 0.01) {
        alpha = 0.0;
    }
    bool in_cell = all(greaterThanEqual(v_cell, vec2(0.0))) && all(lessThan(v_cell, vec2(1.0)));
    vec4 under = in_cell ? v_background : vec4(0.0);
    float a = alpha + under.a * (1.0 - alpha);
    if (a <= 0.0) {
        discard;
    }
    out_color = vec4((v_color.rgb * alpha + under.rgb * under.a * (1.0 - alpha)) / a, a);
}
