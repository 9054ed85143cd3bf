/*
 * Keeps untyped pointers in a doubly linked list whose nodes double as the positions handed to
 * callers. Adding, removing and stepping follow or relink neighbours through that handle, so none
 * of them searches the list.
 */
#include <socketlib/platform/PtrList.h>

struct CPtrList::Node {
    Node* pNext;
    Node* pPrev;
    void* data;
};

// The framework's positions are opaque node handles; ours are too.
static POSITION ToPosition(void* node) { return static_cast<POSITION>(node); }

CPtrList::CPtrList(int /*nBlockSize: nodes are allocated one by one*/) {}

CPtrList::~CPtrList() { RemoveAll(); }

POSITION CPtrList::AddTail(void* newElement)
{
    Node* node = new Node{nullptr, m_pTail, newElement};
    if (m_pTail)
        m_pTail->pNext = node;
    else
        m_pHead = node;
    m_pTail = node;
    ++m_nCount;
    return ToPosition(node);
}

void CPtrList::RemoveAt(POSITION position)
{
    // A missing neighbour means the node is an end of the list, so the head or tail pointer is
    // relinked instead; removing the sole node nulls both.
    Node* node = reinterpret_cast<Node*>(position);
    (node->pPrev ? node->pPrev->pNext : m_pHead) = node->pNext;
    (node->pNext ? node->pNext->pPrev : m_pTail) = node->pPrev;
    delete node;
    --m_nCount;
}

void CPtrList::RemoveAll()
{
    Node* node = m_pHead;
    while (node) {
        Node* next = node->pNext;
        delete node;
        node = next;
    }
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
}

POSITION CPtrList::GetHeadPosition() const { return ToPosition(m_pHead); }

void*& CPtrList::GetNext(POSITION& rPosition)
{
    Node* node = reinterpret_cast<Node*>(rPosition);
    // Advancing before returning lets a walk remove the element just returned, through a copy of
    // its old position.
    rPosition = ToPosition(node->pNext);
    return node->data;
}

void* CPtrList::GetNext(POSITION& rPosition) const
{
    const Node* node = reinterpret_cast<const Node*>(rPosition);
    rPosition = ToPosition(node->pNext);
    return node->data;
}
