#version 450
// Positions arrive in clip space; everything else passes through unchanged.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 background;
layout(location = 4) in vec4 uv_bounds;
layout(location = 5) in vec2 cell;

layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out vec4 v_color;
layout(location = 2) flat out vec4 v_background;
layout(location = 3) flat out vec4 v_uv_bounds;
layout(location = 4) out vec2 v_cell;

void main() {
    gl_Position = vec4(position, 0.0, 1.0);
    v_uv = uv;
    v_color = color;
    v_background = background;
    v_uv_bounds = uv_bounds;
    v_cell = cell;
}
