// SHA-256 of a stream of blocks through OpenSSL's libcrypto, which uses the processor's SHA
// instructions: the download hashes every byte as it arrives, and Qt's own digest is the slowest
// step of a fast transfer.
#pragma once

#include <QByteArray>

struct evp_md_ctx_st;

class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void reset();
    void addData(const char *data, qsizetype size);
    QByteArray hexResult(); // lower-case; the digest ends with it
    static QByteArray hex(const QByteArray &data);

private:
    evp_md_ctx_st *m_ctx;
};
