#pragma once

/// @file
/// CPtrList, the list of untyped pointers that listeners keep their clients in.

#include <socketlib/platform/Export.h>

struct __POSITION;
/// A place in a CPtrList; null is none.
typedef __POSITION* POSITION;

/// A stand-in for the framework's list of untyped pointers: keeps insertion order and never
/// owns what the pointers point to (RemoveAll and the destructor free only the list's own
/// nodes). A position stays valid while its element is in the list. Not thread safe.
class SOCKETLIB_API CPtrList {
public:
    /// An empty list; nBlockSize is accepted and not used.
    explicit CPtrList(int nBlockSize = 10);
    ~CPtrList();
    CPtrList(const CPtrList&) = delete;
    CPtrList& operator=(const CPtrList&) = delete;

    /// Appends newElement; returns its position.
    POSITION AddTail(void* newElement);
    /// Takes the element at position out of the list; other positions stay valid.
    void RemoveAt(POSITION position);
    /// Empties the list; the elements themselves are left alone.
    void RemoveAll();

    /// The first element's position, null for an empty list. The walk from head to tail:
    /// `pos = GetHeadPosition(); while (pos) { void* p = GetNext(pos); }`
    POSITION GetHeadPosition() const;
    /// The element at rPosition, which moves on to the next one (null after the last).
    void*& GetNext(POSITION& rPosition);
    /// The element at rPosition, which moves on to the next one (null after the last).
    void* GetNext(POSITION& rPosition) const;

    /// How many elements the list holds.
    int GetCount() const { return m_nCount; }
    /// True when the list holds none.
    bool IsEmpty() const { return m_nCount == 0; }

private:
    struct Node;
    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    int m_nCount = 0;
};
