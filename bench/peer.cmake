# The peer benchmark (bench/peer, see bench/README.md): the input generator,
# giflib and cgif on the index frames, and a giflib checker. cgif is
# optional (Debian's libcgif-dev); the programs are not tests.
add_executable(peer_generate_frames ${CMAKE_CURRENT_LIST_DIR}/peer/generate_frames.cpp)
target_link_libraries(peer_generate_frames PRIVATE lumareel_export lumareel_float_pixel_kernels lumareel_reference_host)

find_library(PEER_GIF_LIBRARY gif)
find_path(PEER_GIF_INCLUDE gif_lib.h)
if(PEER_GIF_LIBRARY AND PEER_GIF_INCLUDE)
  foreach(program giflib_encode check_gif)
    add_executable(peer_${program} ${CMAKE_CURRENT_LIST_DIR}/peer/${program}.cpp)
    target_include_directories(peer_${program} PRIVATE ${PEER_GIF_INCLUDE})
    target_link_libraries(peer_${program} PRIVATE ${PEER_GIF_LIBRARY})
  endforeach()
endif()

find_library(PEER_CGIF_LIBRARY cgif)
find_path(PEER_CGIF_INCLUDE cgif.h)
if(PEER_CGIF_LIBRARY AND PEER_CGIF_INCLUDE)
  add_executable(peer_cgif_encode ${CMAKE_CURRENT_LIST_DIR}/peer/cgif_encode.cpp)
  target_include_directories(peer_cgif_encode PRIVATE ${PEER_CGIF_INCLUDE})
  target_link_libraries(peer_cgif_encode PRIVATE ${PEER_CGIF_LIBRARY})
endif()
