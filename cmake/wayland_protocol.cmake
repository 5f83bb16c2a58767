# Client stubs for Wayland protocols, generated at build time by wayland-scanner: a C source
# with the interface tables and a header with the inline request wrappers and listeners.
pkg_get_variable(LB_WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT LB_WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-scanner not found (Debian: libwayland-bin)")
endif()
pkg_get_variable(LB_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT LB_WAYLAND_PROTOCOLS_DIR)
  message(FATAL_ERROR "wayland-protocols not found (Debian: wayland-protocols)")
endif()
# Seen from every directory, not only the one that included this file.
set(LB_WAYLAND_SCANNER ${LB_WAYLAND_SCANNER} CACHE INTERNAL "")
set(LB_WAYLAND_PROTOCOLS_DIR ${LB_WAYLAND_PROTOCOLS_DIR} CACHE INTERNAL "")

# lb_wayland_protocol(TARGET XML): adds XML's generated code to the static library TARGET
# (made if missing) and its header, <basename>-client-protocol.h, to TARGET's include path.
function(lb_wayland_protocol target xml)
  get_filename_component(stem ${xml} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
  add_custom_command(
    OUTPUT ${out}/${stem}-client-protocol.h ${out}/${stem}-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${LB_WAYLAND_SCANNER} client-header ${xml} ${out}/${stem}-client-protocol.h
    COMMAND ${LB_WAYLAND_SCANNER} private-code ${xml} ${out}/${stem}-protocol.c
    DEPENDS ${xml}
    VERBATIM)
  if(NOT TARGET ${target})
    add_library(${target} STATIC)
    target_link_libraries(${target} PUBLIC PkgConfig::WAYLAND)
    target_include_directories(${target} PUBLIC ${out})
  endif()
  target_sources(${target} PRIVATE ${out}/${stem}-client-protocol.h ${out}/${stem}-protocol.c)
endfunction()
