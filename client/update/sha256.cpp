/*
 * Hashes data through one OpenSSL context that the object owns: the constructor creates and starts
 * it, addData may run repeatedly, and hexResult finishes it, so reset has to come before the next
 * stream.
 */
#include "client/update/sha256.h"

#include <openssl/evp.h>

Sha256::Sha256()
    : m_ctx(EVP_MD_CTX_new())
{
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_ctx);
}

void Sha256::reset()
{
    EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr);
}

void Sha256::addData(const char *data, qsizetype size)
{
    EVP_DigestUpdate(m_ctx, data, size_t(size));
}

QByteArray Sha256::hexResult()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx, digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

QByteArray Sha256::hex(const QByteArray &data)
{
    Sha256 h;
    h.addData(data.constData(), data.size());
    return h.hexResult();
}
