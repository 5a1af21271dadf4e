#pragma once
// A short text composed in a buffer of its own: it moves to the heap only when
// it outgrows the buffer, so that the texts of every request cost no allocation.
#include <cstddef>
#include <string>
#include <string_view>

namespace qz::framework {

template <class Char, size_t Capacity>
class inline_text {
public:
    inline_text() noexcept { m_inline[0] = Char{}; }
    inline_text(const inline_text&) = delete;
    inline_text& operator=(const inline_text&) = delete;

    // Throws std::bad_alloc only when the text outgrows the buffer and the heap has no room.
    inline_text& operator<<(std::basic_string_view<Char> part)
    {
        if (Char* const at = room(part.size())) {
            part.copy(at, part.size());
            commit(part.size());
            return *this;
        }
        if (!m_spills) {
            m_spilled.reserve(m_length + part.size());
            m_spilled.assign(m_inline, m_length);
            m_spills = true;
        }
        m_spilled.append(part);
        return *this;
    }
    inline_text& operator<<(Char c) { return *this << std::basic_string_view<Char>(&c, 1); }

    // Room for length more characters written in place, or null when they
    // would not fit the buffer; commit(length) once they are written.
    Char* room(size_t length) noexcept
    {
        return !m_spills && length < Capacity - m_length ? m_inline + m_length : nullptr;
    }
    void commit(size_t length) noexcept
    {
        m_length += length;
        m_inline[m_length] = Char{};
    }

    const Char* c_str() const noexcept { return m_spills ? m_spilled.c_str() : m_inline; }
    std::basic_string_view<Char> view() const noexcept
    {
        return m_spills ? std::basic_string_view<Char>(m_spilled) : std::basic_string_view<Char>(m_inline, m_length);
    }

private:
    Char m_inline[Capacity];
    size_t m_length = 0;
    std::basic_string<Char> m_spilled;  // the whole text, once it outgrew the buffer
    bool m_spills = false;
};

}  // namespace qz::framework
