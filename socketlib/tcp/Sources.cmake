target_sources(socketlib PRIVATE
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS
)
