// What a host of the original design calls around the endpoints, with the umbrella header
// alone: the Winsock address and byte-order functions, the host's name and addresses, and
// the wire records with their constants.

#include <socketlib/SocketLib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(WinsockHost, AddressAndByteOrderFunctions)
{
    const DWORD dwIP = inet_addr("192.168.10.20");
    const BYTE* pb = reinterpret_cast<const BYTE*>(&dwIP);
    EXPECT_EQ(pb[0], 192);  // network byte order: the octets as the text has them
    EXPECT_EQ(pb[3], 20);
    EXPECT_EQ(inet_addr("not an address"), static_cast<DWORD>(INADDR_NONE));
    IN_ADDR addr;
    addr.s_addr = dwIP;
    EXPECT_STREQ(inet_ntoa(addr), "192.168.10.20");

    const WORD wPort = htons(5000);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(&wPort)[0], 5000 >> 8);
    EXPECT_EQ(ntohs(wPort), 5000);
    EXPECT_EQ(ntohl(htonl(0x01020304)), 0x01020304u);

    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// The library's local address is the first address that gethostbyname gives for this
// host's name, in the resolver's own order. Run where the name has two addresses (see
// run_with_two_addresses.sh), SOCKETLIB_EXPECTED_ADDRESSES names them in the hosts file's
// order.
TEST(WinsockHost, TheLocalAddressIsTheFirstOfTheHostsAddresses)
{
    char szName[256];
    ASSERT_EQ(gethostname(szName, 255), 0);
    LPHOSTENT pHost = gethostbyname(szName);
    if (pHost == NULL || pHost->h_addr_list[0] == NULL) {
        EXPECT_TRUE(theApp.m_strLocalIP.IsEmpty());
        ASSERT_EQ(std::getenv("SOCKETLIB_EXPECTED_ADDRESSES"), nullptr)
            << szName << " does not resolve";
        return;
    }
    ASSERT_EQ(pHost->h_addrtype, AF_INET);
    ASSERT_EQ(pHost->h_length, 4);
    IN_ADDR first;
    std::memcpy(&first, pHost->h_addr_list[0], 4);
    const std::string strFirst = inet_ntoa(first);
    std::string strAll = strFirst;
    for (int i = 1; pHost->h_addr_list[i] != NULL; ++i) {
        IN_ADDR next;
        std::memcpy(&next, pHost->h_addr_list[i], 4);
        strAll += std::string(" ") + inet_ntoa(next);
    }
    EXPECT_EQ(std::string(theApp.m_strLocalIP), strFirst)
        << "addresses of " << szName << ": " << strAll;
    EXPECT_EQ(theApp.m_dwLocalIP, first.s_addr);
    if (const char* pszExpected = std::getenv("SOCKETLIB_EXPECTED_ADDRESSES")) {
        EXPECT_EQ(strAll, pszExpected);
    }
}

TEST(WinsockHost, WireRecordsAndTheirConstants)
{
    static_assert(sizeof(S_DATAHEAD) == 8, "frame header");
    static_assert(sizeof(S_INFOPACK_ZN) == 16, "packet header");
    static_assert(PACK_MAX_SIZE == 3000 && PACK_HEAD_SIZE == 16 && PACK_MAX_DATA == 2984,
                  "packet sizes");
    static_assert(PACK_MAX_MESSAGE == 195556440u, "longest message");
    static_assert(PACKTYPE_TCP == 34 && PACKTYPE_UDP == 2, "packet types");
    static_assert(UDP_RECV_ONLY == 0 && UDP_SEND_ONLY == 1 && UDP_SEND_RECV == 2,
                  "multicast modes");

    // A host that builds a frame header itself: magic 22 03 on the wire.
    S_DATAHEAD head;
    head.wMagic = DATAHEAD_MAGIC;
    head.wDataType = 7;
    head.dwDataLen = 1000;
    BYTE abWire[8];
    std::memcpy(abWire, &head, sizeof head);
    EXPECT_EQ(abWire[0], 0x22);
    EXPECT_EQ(abWire[1], 0x03);

    S_INFOPACK_ZN pack;
    std::memset(&pack, 0, sizeof pack);
    pack.byPackType = PACKTYPE_UDP;
    pack.dwSenderIP = theApp.m_dwLocalIP;
    EXPECT_EQ(reinterpret_cast<BYTE*>(&pack)[0], PACKTYPE_UDP);
}

}  // namespace
