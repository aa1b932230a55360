// File and text digests of the staging code: MD5 and SHA-256 as
// lower-case hexadecimal text, over the system's digest library.
#pragma once

#include <fstream>
#include <string>

// MD5 of texts and files. Keeps no digest state between calls.
class md5wrapper {
public:
    md5wrapper();
    ~md5wrapper();

    std::string hashit(std::string text);
    std::string getHashFromString(std::string text);
    // "-1" when the file cannot be opened or read to its end.
    std::string getHashFromFile(std::string path);
    // 32 hexadecimal characters of 16 digest bytes.
    std::string convToString(unsigned char *bytes);
};

// SHA-256 of texts and files. Refusals are thrown as std::string.
class CSHA {
public:
    CSHA();
    ~CSHA();
    CSHA(const CSHA &) = delete;
    CSHA &operator=(const CSHA &) = delete;

    void Reset();
    void AddData(const char *data, int length);
    // Writes the 32 digest bytes, then resets the object.
    void FinalDigest(char *digest);
    void DigestFile(const std::string &path, char *digest);
    // Writes 64 hexadecimal characters and a NUL into text (65 bytes at least).
    void CalculateSHA256(const std::string &input, bool isFile, char *text);

    static void Char2Hex(unsigned char byte, char *text);
    static bool Hex2Char(const char *text, unsigned char &byte);
    static void Binary2Hex(const unsigned char *data, int length, char *text);
    static bool Hex2Binary(const char *text, unsigned char *data, int length);

private:
    bool m_dataAdded = false;
    void *m_context = nullptr; // the digest library's context
};

// Reads a file through a ring of two halves and cuts it into chunks.
// Refusals are thrown as const char*.
class CDoubleBuffering {
public:
    CDoubleBuffering(std::ifstream &file, char *buffer, int size, int defaultChunk);
    // Copies the next bytes of the file into out; -1 asks for the default
    // chunk. Returns the count copied, 0 once everything was delivered.
    int GetData(char *out, int length);

private:
    int readInto(int offset);

    std::ifstream &m_file;
    int m_iSize;
    int m_half;
    int m_defaultChunk;
    int m_position = 0;
    int m_end = 0;
    int m_nextHalf = 0; // 0: append behind the valid data; 1: wrap to the start
    char *m_buffer;
    bool m_done = false;
};
