# kelvane_shader(<target> NAME <name> VERT <file> FRAG <file>)
# Compiles a GLSL 450 vertex and fragment shader at build time (entry points become
# vs_main and fs_main; GLSL to SPIR-V and to GLSL ES 3.00) and adds a generated source
# to <target> that defines
#   const kelvane::gpu::ShaderSource kelvane::shaders::<name>;
# declared in the generated header "shaders/<name>.hpp".
function(kelvane_shader target)
  cmake_parse_arguments(S "" "NAME;VERT;FRAG" "" ${ARGN})
  if(NOT S_NAME OR NOT S_VERT OR NOT S_FRAG)
    message(FATAL_ERROR "kelvane_shader: NAME, VERT and FRAG are required")
  endif()
  find_program(KELVANE_GLSLANG glslangValidator REQUIRED)
  find_program(KELVANE_SPIRV_CROSS spirv-cross REQUIRED)
  get_filename_component(vert ${S_VERT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(frag ${S_FRAG} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated/shaders)
  set(out ${dir}/${S_NAME})
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_shader.cmake)
  add_custom_command(
    OUTPUT ${out}.cpp ${out}.hpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${KELVANE_GLSLANG} -V --quiet -S vert -e vs_main --source-entrypoint main -o ${out}.vert.spv ${vert}
    COMMAND ${KELVANE_GLSLANG} -V --quiet -S frag -e fs_main --source-entrypoint main -o ${out}.frag.spv ${frag}
    COMMAND ${KELVANE_SPIRV_CROSS} --es --version 300 --output ${out}.vert.glsl ${out}.vert.spv
    COMMAND ${KELVANE_SPIRV_CROSS} --es --version 300 --output ${out}.frag.glsl ${out}.frag.spv
    COMMAND ${KELVANE_SPIRV_CROSS} --reflect --output ${out}.frag.json ${out}.frag.spv
    COMMAND ${CMAKE_COMMAND} -DNAME=${S_NAME} -DOUT=${out} -P ${script}
    DEPENDS ${vert} ${frag} ${script}
    COMMENT "Compiling shader ${S_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}.cpp ${out}.hpp)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
