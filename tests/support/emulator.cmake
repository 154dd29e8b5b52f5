# SPDX-License-Identifier: BSD-3-Clause
# The emulator's reader model as a peer of the simulated line. Included from
# tests/CMakeLists.txt once rw_test_sim exists.
add_library(rw_test_emulator_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/emulator_peer.cpp)
target_include_directories(rw_test_emulator_peer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(rw_test_emulator_peer PUBLIC rw_emulator rw_test_sim)
