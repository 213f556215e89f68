# The Windows artefact: zor_math.dll (no "lib" prefix) with its import
# library. Its export table is frame/zor_math.def's alone, and
# frame/zor_math.rc is its version resource. Written for MinGW-w64 (native
# or cross) and for MSVC alike.
enable_language(RC)

# The resource compilers cannot read the C header, so the resource spells
# the version out; it must be the header's.
file(READ ${PROJECT_SOURCE_DIR}/frame/zor_math.rc zor_math_rc)
set(zor_math_rc_version
  "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
string(REPLACE "," ", " zor_math_rc_version_text "${zor_math_rc_version}")
foreach(expected "FILEVERSION ${zor_math_rc_version}" "PRODUCTVERSION ${zor_math_rc_version}"
                 "\"FileVersion\", \"${zor_math_rc_version_text}\""
                 "\"ProductVersion\", \"${zor_math_rc_version_text}\"")
  string(FIND "${zor_math_rc}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "frame/zor_math.rc lacks ${expected} (the version of include/zor_math.h)")
  endif()
endforeach()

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
