# The drum machine's 29 samples, embedded as binary data in the namespace
# SorvaneDrums, and the generator that made them (tools/drumgen).
add_subdirectory(${CMAKE_SOURCE_DIR}/tools/drumgen ${CMAKE_BINARY_DIR}/tools/drumgen)

# Kit order: warm acoustic, rock acoustic, electronic.
set(SORVANE_DRUM_SAMPLE_FILES
  velt_kick_s.ogg velt_kick_h.ogg velt_snare_s.ogg velt_snare_h.ogg velt_chh_s.ogg velt_chh_h.ogg
  velt_ohh.ogg velt_ride_s.ogg velt_ride_h.ogg velt_crash.ogg velt_perc.ogg
  gm_kick_s.ogg gm_kick_h.ogg gm_snare_s.ogg gm_snare_h.ogg gm_chh_s.ogg gm_chh_h.ogg
  gm_ohh.ogg gm_ride_s.ogg gm_ride_h.ogg gm_crash.ogg gm_perc.ogg
  tr909_kick.ogg tr909_snare.ogg tr909_chh.ogg tr909_ohh.ogg tr909_ride.ogg tr909_crash.ogg
  tr909_perc.ogg)
set(SORVANE_DRUM_SAMPLE_DIR ${CMAKE_SOURCE_DIR}/resources/drums)
list(TRANSFORM SORVANE_DRUM_SAMPLE_FILES PREPEND ${SORVANE_DRUM_SAMPLE_DIR}/
     OUTPUT_VARIABLE SORVANE_DRUM_SAMPLE_PATHS)

juce_add_binary_data(sorvane_drum_samples
  NAMESPACE SorvaneDrums
  HEADER_NAME SorvaneDrums.h
  SOURCES ${SORVANE_DRUM_SAMPLE_PATHS})
set_target_properties(sorvane_drum_samples PROPERTIES POSITION_INDEPENDENT_CODE TRUE)

# The sample test runs the generator and compares with the committed files;
# its target exists only once tests/ has been read, hence the deferred call.
function(sorvane_drum_sample_test_hook)
  if(TARGET plugin_test_drum_samples)
    add_dependencies(plugin_test_drum_samples drumgen)
    target_compile_definitions(plugin_test_drum_samples PRIVATE
      SORVANE_DRUMGEN="$<TARGET_FILE:drumgen>"
      SORVANE_DRUM_SAMPLE_DIR="${CMAKE_SOURCE_DIR}/resources/drums")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL sorvane_drum_sample_test_hook)
