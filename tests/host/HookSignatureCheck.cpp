// One host class for each hook, as a host of the original design writes it, compiled by
// the host_hook tests. With MISMATCH_<hook> defined, that hook is written with other
// argument types: a new function beside the hook, which the library would never call.
// -Woverloaded-virtual -Werror turns that into a compile error.

#include <socketlib/SocketLib.h>

// What every HandleData below does with a message.
inline int Consume(DWORD dwDataLen, const BYTE* pData, DWORD dwDataType)
{
    return pData != NULL && dwDataLen > 0 && dwDataType != 0;
}

class CHostClient2 : public CTcpSocket2 {
public:
#if defined(MISMATCH_TCP2_SEND_DATA)
    virtual int SendData(DWORD dwDataLen, const BYTE* pData)
    {
        return CTcpSocket2::SendData(dwDataLen, const_cast<BYTE*>(pData));
    }
#else
    virtual int SendData(DWORD dwDataLen, BYTE* pData)
    {
        return CTcpSocket2::SendData(dwDataLen, pData);
    }
#endif
#if defined(MISMATCH_TCP2_HANDLE_DATA)
    virtual int HandleData(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
#else
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType)
#endif
    {
        return Consume(dwDataLen, pData, wDataType);
    }
#if defined(MISMATCH_ON_RECEIVE)
    virtual void OnReceive(DWORD dwErrorCode)
    {
        CTcpSocket2::OnReceive(static_cast<int>(dwErrorCode));
    }
#else
    virtual void OnReceive(int nErrorCode) { CTcpSocket2::OnReceive(nErrorCode); }
#endif
};

class CHostServer2 : public CListenSocket2 {
public:
#if defined(MISMATCH_ON_ACCEPT)
    virtual void OnAccept() { HandleAccept(new CHostClient2); }
#else
    virtual void OnAccept(int nErrorCode)
    {
        HandleAccept(nErrorCode == 0 ? new CHostClient2 : NULL);
    }
#endif
#if defined(MISMATCH_LISTEN2_HANDLE_ACCEPT)
    virtual void HandleAccept(CHostClient2* pClient) { CListenSocket2::HandleAccept(pClient); }
#else
    virtual void HandleAccept(CTcpSocket2* pClient) { CListenSocket2::HandleAccept(pClient); }
#endif
};

class CHostConnection : public CTcpSocket {
public:
#if defined(MISMATCH_TCP_HANDLE_DATA)
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, int nDataType)
#else
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD nDataType)
#endif
    {
        return Consume(dwDataLen, pData, nDataType);
    }
};

class CHostMember2 : public CUdpSocket2 {
protected:
#if defined(MISMATCH_UDP2_HANDLE_PACK_HEADER)
    virtual WORD HandlePackHeader(const S_INFOPACK_ZN* pHead) { return pHead->wDataType; }
#else
    virtual WORD HandlePackHeader(S_INFOPACK_ZN* pHead) { return pHead->wDataType; }
#endif
#if defined(MISMATCH_UDP2_HANDLE_DATA)
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, DWORD dwDataType)
#else
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD dwDataType)
#endif
    {
        return Consume(dwDataLen, pData, dwDataType);
    }
};

class CHostMember : public CUdpSocket {
protected:
#if defined(MISMATCH_UDP_HANDLE_DATA)
    virtual int HandleData(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
#else
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType)
#endif
    {
        return Consume(dwDataLen, pData, wDataType);
    }
};
