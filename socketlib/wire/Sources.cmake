target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AllocZeroed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataHead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrameWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrameReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InfoPack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PacketSender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PacketStreamReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DatagramReassembler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SocketStats.cpp
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  wire/AllocZeroed.h wire/ByteSource.h wire/MessageSink.h wire/DataHead.h
  wire/FrameWriter.h wire/FrameReader.h wire/InfoPack.h wire/PacketSender.h
  wire/PacketStreamReader.h wire/DatagramReassembler.h wire/SocketStats.h
)
