# The top of platform/ holds what a host includes, all of it installed, and the sources of
# those classes. loop/ holds the loop's internals (registrations, re-enabling rules, timers,
# receive buffers); os/ the contract with the system (os/Platform.h), its portable part
# (the BSD socket calls that are the same on every system, the socket layer's count, the
# resolver), and the backends below it.
target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AsyncSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventLoopThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PtrList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SendGate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinApp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop/BufferCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop/LoopTimer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop/NotificationRules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop/SocketRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os/Resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os/SocketCalls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os/SocketLayer.cpp
)
# What a host includes: the platform vocabulary and the stand-in classes, which are every
# header at the top of platform/. Nothing under loop/ or os/ is installed.
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  platform/Export.h platform/BaseTypes.h platform/Types.h platform/EventLoop.h
  platform/EventLoopThread.h platform/AsyncSocket.h platform/SendGate.h platform/Socket.h platform/CString.h
  platform/PtrList.h platform/WinApp.h platform/Win32.h platform/Interlocked.h platform/Winsock.h)
# A header at the top of platform/ that is not installed breaks the build: it belongs under
# loop/ or os/.
file(GLOB platform_top_headers RELATIVE ${CMAKE_CURRENT_LIST_DIR}/.. CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/*.h)
foreach(header ${platform_top_headers})
  if(NOT header IN_LIST SOCKETLIB_PUBLIC_HEADERS)
    message(FATAL_ERROR "socketlib/${header} is not installed: an internal header goes under "
                        "platform/loop/ or platform/os/")
  endif()
endforeach()

# Each room includes only the rooms below it: the platform none of the library above it (the
# wire code, the endpoints), neither os/ nor loop/ the loop itself or the sockets that it
# serves, and os/ none of the loop's internals either. A file that does breaks the configure.
foreach(rule ".|wire/|tcp/|udp/|module/"
             "os|platform/loop/|platform/EventLoop|platform/AsyncSocket|platform/Socket[.]h"
             "loop|platform/EventLoop|platform/AsyncSocket|platform/Socket[.]h")
  string(REPLACE "|" ";" rule "${rule}")
  list(POP_FRONT rule room)
  list(JOIN rule "|" above)
  file(GLOB_RECURSE room_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${room}/*.h
       ${CMAKE_CURRENT_LIST_DIR}/${room}/*.cpp)
  foreach(file ${room_files})
    file(STRINGS ${file} upward REGEX "^#include <socketlib/(${above})")
    if(upward)
      message(FATAL_ERROR "${file} includes a room above ${room}/: ${upward}")
    endif()
  endforeach()
endforeach()

# The backend, chosen by platform. On Windows the system itself provides the Win32 threads,
# events, critical sections and error codes that the POSIX backend stands in for.
if(WIN32)
  target_sources(socketlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/os/windows/Addresses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/windows/Errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/windows/Multicast.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/windows/SocketOps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/windows/Startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/windows/ThreadSlot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/windows/Time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/windows/WindowPoller.cpp
  )
  # The public headers are Winsock's, so hosts get Winsock too.
  target_link_libraries(socketlib PUBLIC ws2_32 PRIVATE user32)
else()
  target_sources(socketlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/Addresses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/Errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/EpollPoller.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/Multicast.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/SocketOps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/Startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/ThreadSlot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/Time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/Win32Event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/Win32Sync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os/posix/Win32Thread.cpp
  )
endif()
