#version 450
// Glyphs: the vertex colour's red, green and blue with the atlas coverage (red channel)
// as alpha; faint coverage is dropped.
layout(set = 0, binding = 0) uniform texture2D atlas_texture;
layout(set = 0, binding = 1) uniform sampler atlas_sampler;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 2) in float v_is_glyph;

layout(location = 0) out vec4 out_color;

void main() {
    float alpha = texture(sampler2D(atlas_texture, atlas_sampler), v_uv).r;
    if (alpha < 0.01) {
        discard;
    }
    out_color = vec4(v_color.rgb, alpha);
}
