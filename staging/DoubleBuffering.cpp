/*
 * Delivers a file in chunks through a caller's buffer that is refilled one half at a time. The
 * constructor fills the first half; GetData copies from the current position and, when a chunk
 * reaches the end of the valid data, reads the next half, by turns behind that data and over the
 * start. Once the file runs out, the remainder is delivered and later calls return 0. File and
 * buffer stay the caller's and must outlive the object.
 */
#include <cstring>

#include "staging/Digest.h"

CDoubleBuffering::CDoubleBuffering(std::ifstream &file, char *buffer, int size, int defaultChunk)
    : m_file(file), m_iSize(size), m_half(size / 2), m_defaultChunk(defaultChunk), m_buffer(buffer)
{
    if (size % 2 != 0)
        throw "CDoubleBuffering: m_iSize should be Even Number!";
    if (!file.is_open() || file.bad())
        throw "CDoubleBuffering: Referenced File not Opened or in Bad State!";
    if (m_half < defaultChunk || defaultChunk <= 0)
        throw "CDoubleBuffering: Illegal Construction Data!";
    m_end = readInto(0);
}

int CDoubleBuffering::readInto(int offset)
{
    m_file.read(m_buffer + offset, m_half);
    return static_cast<int>(m_file.gcount());
}

int CDoubleBuffering::GetData(char *out, int length)
{
    if (length == -1)
        length = m_defaultChunk;
    // A chunk of at most one half needs no more than one refill.
    if (length <= 0 || length > m_half)
        throw "CDoubleBuffering::GetData(): Illegal iDataLen!";
    if (m_done)
        return 0;
    int want = m_position + length;
    // A chunk ending exactly at m_end goes on below, so that the next half is read.
    if (want < m_end) {
        std::memcpy(out, m_buffer + m_position, length);
        m_position = want;
        return length;
    }
    if (m_file.eof()) {
        m_done = true;
        int count = m_end - m_position;
        std::memcpy(out, m_buffer + m_position, count);
        return count;
    }
    if (m_nextHalf == 0) {
        m_end += readInto(m_end);
        if (m_end < want) {
            m_done = true;
            int count = m_end - m_position;
            std::memcpy(out, m_buffer + m_position, count);
            return count;
        }
        std::memcpy(out, m_buffer + m_position, length);
        m_position = want;
        m_nextHalf = 1;
        return length;
    }
    // The first half is refilled; the chunk wraps round the ring's end.
    m_end = readInto(0);
    // By now the position lies in the second half, so the refill overwrote delivered bytes only.
    // With size 8, position 6 and length 4, want goes from 10 to 2 and tail is 2: two bytes from
    // the end, two from the start.
    want %= m_iSize;
    int tail = m_iSize - m_position;
    std::memcpy(out, m_buffer + m_position, tail);
    if (m_end < want) {
        m_done = true;
        std::memcpy(out + tail, m_buffer, m_end);
        return tail + m_end;
    }
    std::memcpy(out + tail, m_buffer, length - tail);
    m_position = want;
    m_nextHalf = 0;
    return length;
}
