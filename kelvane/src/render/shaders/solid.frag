#version 450
// Solid rectangles: the vertex colour unchanged. No texture is read, which keeps the
// software drivers' cost per fragment low.
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 2) in float v_is_glyph;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = v_color;
}
