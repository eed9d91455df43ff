#version 450
// Solid rectangles: the vertex colour unchanged. No texture is read, which keeps the
// software drivers' cost per fragment low.
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in vec4 v_color;
layout(location = 2) flat in vec4 v_background;
layout(location = 3) flat in vec4 v_uv_bounds;
layout(location = 4) in vec2 v_cell;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = v_color;
}
