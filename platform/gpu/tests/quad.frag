#version 450
// Test shader: the renderer's rules (solid colour, or the atlas red channel as alpha).
layout(set = 0, binding = 0) uniform texture2D atlas_texture;
layout(set = 0, binding = 1) uniform sampler atlas_sampler;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 2) in float v_is_glyph;
layout(location = 0) out vec4 out_color;
void main() {
  if (v_is_glyph > 0.5) { float a = texture(sampler2D(atlas_texture, atlas_sampler), v_uv).r; if (a < 0.01) discard; out_color = vec4(v_color.rgb, a); }
  else out_color = v_color;
}
