# The Windows artefact: zor_math.dll (no "lib" prefix) with its import
# library. Its export table is frame/zor_math.def's alone, and
# frame/zor_math.rc is its version resource. Written for MinGW-w64 (native
# or cross) and for MSVC alike.
enable_language(RC)

target_sources(zor_math PRIVATE
  ${PROJECT_SOURCE_DIR}/frame/zor_math.def
  ${PROJECT_SOURCE_DIR}/frame/zor_math.rc)
set_target_properties(zor_math PROPERTIES
  PREFIX ""
  OUTPUT_NAME zor_math)

if(MINGW)
  # Only system DLLs may be needed at run time: a DLL that depends on
  # libgcc_s_dw2-1.dll or libstdc++-6.dll fails to load, silently, on a
  # machine without them. The test hosts built after this point link the
  # same way, so that they run anywhere too.
  target_link_options(zor_math PRIVATE -static-libgcc -static-libstdc++)
  add_link_options(-static-libgcc -static-libstdc++)
endif()
