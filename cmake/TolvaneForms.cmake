# tolvane_embed_form(<executable> <resource name> <text form>)
# Compiles a text form into its binary stream and links it into the executable as the
# form resource of that name, which FindFormResource finds at run time.
function(tolvane_embed_form target resname dfm)
  get_filename_component(dfm_abs "${dfm}" ABSOLUTE)
  set(bin "${CMAKE_CURRENT_BINARY_DIR}/${resname}.bin")
  set(src "${CMAKE_CURRENT_BINARY_DIR}/${resname}_resource.cpp")
  add_custom_command(OUTPUT "${bin}"
    COMMAND tolvane-formc to-binary "${dfm_abs}" "${bin}"
    DEPENDS tolvane-formc "${dfm_abs}"
    COMMENT "Compiling form ${dfm} to ${resname}")
  add_custom_command(OUTPUT "${src}"
    COMMAND tolvane-formc embed ${resname} "${bin}" "${src}"
    DEPENDS tolvane-formc "${bin}")
  target_sources(${target} PRIVATE "${src}")
endfunction()
