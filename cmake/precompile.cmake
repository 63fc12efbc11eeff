# Precompiled headers for the units that use Asio: its headers and the
# standard library's are read once per tree instead of once per unit, and
# the test programs share GoogleTest's the same way. The test command turns
# them on; without VL_PCH every unit reads its headers as written, so a
# developer's tree still shows an include that a file forgot.
#
# Two precompiled headers per tree, each built once by a target of its own
# and reused by the others: every unit of a tree is compiled with the same
# options, which reuse needs. Each file keeps its own includes; the
# precompiled header only comes first.
option(VL_PCH "Precompile the Asio, standard library and GoogleTest headers" OFF)

set(VL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <fstream> <functional>
  <future> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread>
  <utility> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/error.hpp>
  <asio/executor_work_guard.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/post.hpp> <asio/redirect_error.hpp>
  <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/write.hpp>)

# vl_pch_owner(<name> HEADERS <header>... LIBS <library>...): a target that
# only builds the precompiled header, with the usage requirements
# (definitions) of the libraries that its users link.
function(vl_pch_owner name)
  cmake_parse_arguments(P "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Builds the precompiled header that other targets reuse.\n")
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
endfunction()

# vl_precompiled(<owner> <target>...): the targets reuse the precompiled
# header that <owner> builds: vl_pch for code beside Asio, vl_pch_test
# (tests/CMakeLists.txt) for test programs, which adds GoogleTest.
function(vl_precompiled owner)
  if(VL_PCH)
    foreach(t ${ARGN})
      target_precompile_headers(${t} REUSE_FROM ${owner})
    endforeach()
  endif()
endfunction()

if(VL_PCH)
  vl_pch_owner(vl_pch HEADERS ${VL_PCH_HEADERS} LIBS vl_asio)
endif()
