#pragma once

/// @file
/// CString, the 8-bit string of the interface.

#include <socketlib/platform/Export.h>

#include <string>

/// A small stand-in for the framework's string class: 8-bit text, empty by default, readable
/// as a zero-terminated string. Value type; not thread safe.
class SOCKETLIB_API CString {
public:
    /// The empty string.
    CString() = default;
    /// A copy of the zero-terminated text psz; null gives the empty string.
    CString(const char* psz) : m_str(psz ? psz : "") {}
    /// Takes the text of s.
    CString(std::string s) : m_str(std::move(s)) {}

    /// Length in bytes, the terminating zero excluded.
    int GetLength() const { return static_cast<int>(m_str.size()); }
    /// True for the empty string.
    bool IsEmpty() const { return m_str.empty(); }
    /// Makes the string empty.
    void Empty() { m_str.clear(); }
    /// The text, zero-terminated; valid until the string changes or goes.
    operator const char*() const { return m_str.c_str(); }
    /// The text as a standard string.
    const std::string& str() const { return m_str; }

    /// Same text.
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    /// Different text.
    friend bool operator!=(const CString& a, const CString& b) { return a.m_str != b.m_str; }

private:
    std::string m_str;
};
