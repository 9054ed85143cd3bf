target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AllocZeroed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataHead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrameWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrameReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InfoPack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PacketWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PacketStreamReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PushScope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DatagramReassembler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SplitCollector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SocketStats.cpp
)
# The wire vocabulary (WireTypes.h), the wire records (DataHead.h, InfoPack.h), the
# counters, and the readers that the endpoint classes are built on. The frame and packet
# writers with their transports, the datagram reassembler and the byte order helpers stay
# internal.
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  wire/WireTypes.h wire/AllocZeroed.h wire/BufferPool.h wire/MessageSink.h wire/ReadWindow.h
  wire/DataHead.h
  wire/FrameReader.h wire/InfoPack.h wire/PacketStreamReader.h wire/SplitCollector.h
  wire/SocketStats.h
)
