# Checks the dynamic symbol table of libvireliq.so: every defined symbol must be one of the
# 18 JNI entry points of the lensrig feature classes (a symbol outside the list is either
# a leaked internal or a misspelt entry point that Java would never bind).
# Usage: cmake -DLIB=<libvireliq.so> -DNM=<nm> -P check_exports.cmake
set(prefix "Java_com_mervox_camera_lensrig_")
set(expected
  FeatureBeauty_beautyInit FeatureBeauty_beautyUninit FeatureBeauty_registerImage
  FeatureBeauty_applyBeauty FeatureBeauty_applyBeautyThumbnail
  FeatureBeauty_setSelfieFacesList FeatureBeauty_getBeautyFaceCount
  FeatureBeauty_getBeautyFaceInfo
  FeatureGifEncoder_init FeatureGifEncoder_addFrameFromFile
  FeatureGifEncoder_addFrameFromBuffer FeatureGifEncoder_close
  FeatureDefocus_init FeatureDefocus_nativeAddPicFromJpegBuffer
  FeatureDefocus_getSecondImageFocusRect FeatureDefocus_doDefocus
  FeatureDefocus_nativeReleaseLib FeatureDefocus_getLibraryVersion)
list(TRANSFORM expected PREPEND ${prefix})

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
set(found 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^.* " "" sym "${line}")
  string(REGEX REPLACE "@.*$" "" sym "${sym}")
  list(FIND expected "${sym}" idx)
  if(idx LESS 0)
    list(APPEND bad "${line}")
  else()
    math(EXPR found "${found} + 1")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "libvireliq.so exports symbols beyond the JNI entry points:\n  ${text}")
endif()
message(STATUS "libvireliq.so exports ${found} JNI entry points and nothing else")
