# cmake -DNAME=<name> -DOUT=<path prefix> -P embed_shader.cmake
# Reads <OUT>.{vert,frag}.spv, <OUT>.{vert,frag}.glsl and <OUT>.frag.json (spirv-cross
# reflection) and writes <OUT>.cpp and <OUT>.hpp.

function(words var file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR rem "${n} % 8")
  if(NOT rem EQUAL 0 OR n EQUAL 0)
    message(FATAL_ERROR "${file} is not SPIR-V")
  endif()
  # SPIR-V words are little-endian in the file.
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," w "${hex}")
  string(REGEX REPLACE "((0x........u,){8})" "\\1\n    " w "${w}")
  set(${var} "${w}" PARENT_SCOPE)
endfunction()

words(vert_words ${OUT}.vert.spv)
words(frag_words ${OUT}.frag.spv)
file(READ ${OUT}.vert.glsl vert_glsl)
file(READ ${OUT}.frag.glsl frag_glsl)
file(READ ${OUT}.frag.json reflect)

# Texture and sampler pairs that spirv-cross combined into one uniform.
set(samplers "")
string(JSON images_n ERROR_VARIABLE err LENGTH "${reflect}" separate_images)
string(JSON samplers_n ERROR_VARIABLE err2 LENGTH "${reflect}" separate_samplers)
if(NOT err AND NOT err2 AND images_n GREATER 0 AND samplers_n GREATER 0)
  math(EXPR images_last "${images_n} - 1")
  math(EXPR samplers_last "${samplers_n} - 1")
  foreach(i RANGE ${images_last})
    string(JSON image GET "${reflect}" separate_images ${i} name)
    string(JSON image_binding GET "${reflect}" separate_images ${i} binding)
    foreach(j RANGE ${samplers_last})
      string(JSON sampler GET "${reflect}" separate_samplers ${j} name)
      string(JSON sampler_binding GET "${reflect}" separate_samplers ${j} binding)
      set(uniform "SPIRV_Cross_Combined${image}${sampler}")
      string(FIND "${frag_glsl}" "${uniform}" at)
      if(NOT at EQUAL -1)
        string(APPEND samplers "    {\"${uniform}\", ${image_binding}, ${sampler_binding}},\n")
      endif()
    endforeach()
  endforeach()
endif()
if(samplers STREQUAL "")
  set(samplers_decl "constexpr std::span<const kelvane::gpu::GlCombinedSampler> gl_samplers{};")
else()
  set(samplers_decl "constexpr kelvane::gpu::GlCombinedSampler gl_samplers[] = {\n${samplers}};")
endif()

file(WRITE ${OUT}.hpp "// Generated from the ${NAME} shader; do not edit.
#pragma once

#include \"platform/gpu/gpu.hpp\"

namespace kelvane::shaders {
extern const kelvane::gpu::ShaderSource ${NAME};
}
")

file(WRITE ${OUT}.cpp "// Generated from the ${NAME} shader; do not edit.
#include \"shaders/${NAME}.hpp\"

namespace {
constexpr uint32_t spirv_vertex[] = {
    ${vert_words}
};
constexpr uint32_t spirv_fragment[] = {
    ${frag_words}
};
constexpr char glsl_vertex[] = R\"kelvane_glsl(${vert_glsl})kelvane_glsl\";
constexpr char glsl_fragment[] = R\"kelvane_glsl(${frag_glsl})kelvane_glsl\";
${samplers_decl}
}  // namespace

namespace kelvane::shaders {
const kelvane::gpu::ShaderSource ${NAME}{spirv_vertex, spirv_fragment, glsl_vertex, glsl_fragment, gl_samplers};
}
")
