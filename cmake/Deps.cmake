# Imported targets for the Debian packages we build on. Libraries that the link rule
# wants static are named by their archive.
set(_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

function(_kelvane_static_target name)
  cmake_parse_arguments(S "" "" "ARCHIVES;INCLUDES;LINK" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(paths)
  foreach(a ${S_ARCHIVES})
    if(NOT EXISTS ${_libdir}/${a})
      message(FATAL_ERROR "${_libdir}/${a} is missing: run scripts/setup")
    endif()
    list(APPEND paths ${_libdir}/${a})
  endforeach()
  set_target_properties(${name} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${paths};${S_LINK}"
    INTERFACE_INCLUDE_DIRECTORIES "${S_INCLUDES}")
endfunction()

# Lua 5.4 built as C++, so Lua errors unwind through C++ destructors.
_kelvane_static_target(kelvane::lua ARCHIVES liblua5.4-c++.a INCLUDES /usr/include/lua5.4 LINK m)
# X11 protocol client.
_kelvane_static_target(kelvane::xcb ARCHIVES libxcb.a libXau.a libXdmcp.a)
_kelvane_static_target(kelvane::xcb_shm ARCHIVES libxcb-shm.a LINK kelvane::xcb)
# Font rasteriser with its own static dependencies.
_kelvane_static_target(kelvane::freetype
  ARCHIVES libfreetype.a libpng16.a libz.a libbrotlidec.a libbrotlicommon.a
  INCLUDES /usr/include/freetype2 LINK m)

find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(tomlplusplus REQUIRED)
add_library(kelvane::json ALIAS nlohmann_json::nlohmann_json)
add_library(kelvane::cli11 ALIAS CLI11::CLI11)
add_library(kelvane::toml INTERFACE IMPORTED GLOBAL)
set_target_properties(kelvane::toml PROPERTIES INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1;TOML_EXCEPTIONS=1")

# Vulkan, EGL, GLES and Xlib: headers only, the libraries are opened with dlopen.
