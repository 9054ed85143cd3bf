#pragma once

#include <socketlib/platform/Export.h>

struct __POSITION;
typedef __POSITION* POSITION;

// A stand-in for the framework's list of untyped pointers: keeps insertion order and never
// owns what the pointers point to (RemoveAll and the destructor free only the list's own
// nodes). A position stays valid while its element is in the list. Not thread safe.
class SOCKETLIB_API CPtrList {
public:
    explicit CPtrList(int nBlockSize = 10);
    ~CPtrList();
    CPtrList(const CPtrList&) = delete;
    CPtrList& operator=(const CPtrList&) = delete;

    POSITION AddTail(void* newElement);
    // Takes the element at position out of the list; other positions stay valid.
    void RemoveAt(POSITION position);
    void RemoveAll();

    // Head-to-tail walk: pos = GetHeadPosition(); while (pos) { void* p = GetNext(pos); }
    POSITION GetHeadPosition() const;
    void*& GetNext(POSITION& rPosition);
    void* GetNext(POSITION& rPosition) const;

    int GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }

private:
    struct Node;
    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    int m_nCount = 0;
};
