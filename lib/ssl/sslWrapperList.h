/*
 * The OpenSSL entry points the TLS layer calls, one row each:
 *
 *    SSL_WRAP(library, result type, name, (parameters), (arguments))
 *
 * The name is the OpenSSL 3 export. The interface the layer was first written against had
 * other names for several of them; their OpenSSL 3 forms are:
 *    SSLeay                          -> OpenSSL_version_num
 *    SSL_library_init, SSL_load_error_strings -> OPENSSL_init_ssl
 *    OPENSSL_add_all_algorithms_noconf -> OPENSSL_init_crypto
 *    SSLv23_method                   -> TLS_method
 *    RAND_SSLeay                     -> RAND_OpenSSL
 *    sk_num, sk_value, sk_pop_free   -> OPENSSL_sk_num, OPENSSL_sk_value, OPENSSL_sk_pop_free
 *    X509_STORE_CTX_get_chain        -> X509_STORE_CTX_get0_chain
 *    SSL_get_ex_new_index            -> CRYPTO_get_ex_new_index (index class CRYPTO_EX_INDEX_SSL)
 *    ASN1_INTEGER_get of the version -> X509_get_version
 *    SSL_CTRL_OPTIONS of SSL_CTX_ctrl -> SSL_CTX_set_options
 * The locking-callback functions have no OpenSSL 3 form (the library locks itself) and are not
 * listed. The two FIPS rows come last in the resolution table (sslWrapper.cpp) and are not
 * called through wrappers.
 *
 * The order of the rows is the order of resolution: a library lacking a function is reported
 * with the first missing name.
 */

/* ---- crypto library ---- */
SSL_WRAP(CRYPTO, unsigned long, OpenSSL_version_num, (void), ())
SSL_WRAP(CRYPTO, int, OPENSSL_init_crypto, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings),
         (opts, settings))
SSL_WRAP(CRYPTO, void, ASN1_OBJECT_free, (ASN1_OBJECT *a), (a))
SSL_WRAP(CRYPTO, long, BIO_ctrl, (BIO *bp, int cmd, long larg, void *parg), (bp, cmd, larg, parg))
SSL_WRAP(CRYPTO, const BIO_METHOD *, BIO_f_base64, (void), ())
SSL_WRAP(CRYPTO, int, BIO_free, (BIO *a), (a))
SSL_WRAP(CRYPTO, void, BIO_free_all, (BIO *a), (a))
SSL_WRAP(CRYPTO, void, BIO_clear_flags, (BIO *b, int flags), (b, flags))
SSL_WRAP(CRYPTO, void *, BIO_get_data, (BIO *a), (a))
SSL_WRAP(CRYPTO, int, BIO_get_new_index, (void), ())
SSL_WRAP(CRYPTO, BIO_METHOD *, BIO_meth_new, (int type, const char *name), (type, name))
SSL_WRAP(CRYPTO, int, BIO_meth_set_ctrl,
         (BIO_METHOD *biom, long (*ctrl)(BIO *, int, long, void *)), (biom, ctrl))
SSL_WRAP(CRYPTO, int, BIO_meth_set_read, (BIO_METHOD *biom, int (*read)(BIO *, char *, int)),
         (biom, read))
SSL_WRAP(CRYPTO, int, BIO_meth_set_write,
         (BIO_METHOD *biom, int (*write)(BIO *, const char *, int)), (biom, write))
SSL_WRAP(CRYPTO, BIO *, BIO_new, (const BIO_METHOD *type), (type))
SSL_WRAP(CRYPTO, BIO *, BIO_new_mem_buf, (const void *buf, int len), (buf, len))
SSL_WRAP(CRYPTO, BIO *, BIO_push, (BIO *b, BIO *append), (b, append))
SSL_WRAP(CRYPTO, const BIO_METHOD *, BIO_s_mem, (void), ())
SSL_WRAP(CRYPTO, void, BIO_set_data, (BIO *a, void *ptr), (a, ptr))
SSL_WRAP(CRYPTO, void, BIO_set_flags, (BIO *b, int flags), (b, flags))
SSL_WRAP(CRYPTO, void, BIO_set_init, (BIO *a, int init), (a, init))
SSL_WRAP(CRYPTO, int, BIO_write, (BIO *b, const void *data, int dlen), (b, data, dlen))
SSL_WRAP(CRYPTO, int, CRYPTO_get_ex_new_index,
         (int classIndex, long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
          CRYPTO_EX_free *freeFunc),
         (classIndex, argl, argp, newFunc, dupFunc, freeFunc))
SSL_WRAP(CRYPTO, void, CRYPTO_free, (void *ptr, const char *file, int line), (ptr, file, line))
SSL_WRAP(CRYPTO, void, ENGINE_register_all_ciphers, (void), ())
SSL_WRAP(CRYPTO, void, ENGINE_register_all_digests, (void), ())
SSL_WRAP(CRYPTO, void, ERR_clear_error, (void), ())
SSL_WRAP(CRYPTO, void, ERR_error_string_n, (unsigned long e, char *buf, size_t len), (e, buf, len))
SSL_WRAP(CRYPTO, unsigned long, ERR_get_error, (void), ())
SSL_WRAP(CRYPTO, unsigned long, ERR_peek_last_error, (void), ())
SSL_WRAP(CRYPTO, void, EVP_PKEY_free, (EVP_PKEY *pkey), (pkey))
SSL_WRAP(CRYPTO, const EVP_MD *, EVP_get_digestbyname, (const char *name), (name))
SSL_WRAP(CRYPTO, int, OBJ_obj2nid, (const ASN1_OBJECT *o), (o))
SSL_WRAP(CRYPTO, EVP_PKEY *, PEM_read_bio_PrivateKey,
         (BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_WRAP(CRYPTO, X509 *, PEM_read_bio_X509, (BIO *bp, X509 **x, pem_password_cb *cb, void *u),
         (bp, x, cb, u))
SSL_WRAP(CRYPTO, int, PEM_read_bio,
         (BIO *bp, char **name, char **header, unsigned char **data, long *len),
         (bp, name, header, data, len))
SSL_WRAP(CRYPTO, RAND_METHOD *, RAND_OpenSSL, (void), ())
SSL_WRAP(CRYPTO, const RAND_METHOD *, RAND_get_rand_method, (void), ())
SSL_WRAP(CRYPTO, int, RAND_status, (void), ())
SSL_WRAP(CRYPTO, int, X509_NAME_cmp, (const X509_NAME *a, const X509_NAME *b), (a, b))
SSL_WRAP(CRYPTO, void, X509_NAME_free, (X509_NAME *a), (a))
SSL_WRAP(CRYPTO, int, X509_LOOKUP_ctrl,
         (X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret),
         (ctx, cmd, argc, argl, ret))
SSL_WRAP(CRYPTO, X509_LOOKUP_METHOD *, X509_LOOKUP_hash_dir, (void), ())
SSL_WRAP(CRYPTO, X509_LOOKUP_METHOD *, X509_LOOKUP_store, (void), ())
SSL_WRAP(CRYPTO, STACK_OF(X509) *, X509_STORE_CTX_get0_chain, (const X509_STORE_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, X509_STORE_CTX_get_error, (const X509_STORE_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, void *, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX *ctx, int idx),
         (ctx, idx))
SSL_WRAP(CRYPTO, int, X509_STORE_CTX_set_ex_data, (X509_STORE_CTX *ctx, int idx, void *data),
         (ctx, idx, data))
SSL_WRAP(CRYPTO, X509_STORE_CTX *, X509_STORE_CTX_new, (void), ())
SSL_WRAP(CRYPTO, void, X509_STORE_CTX_free, (X509_STORE_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, X509_STORE_CTX_init,
         (X509_STORE_CTX *ctx, X509_STORE *store, X509 *x509, STACK_OF(X509) *chain),
         (ctx, store, x509, chain))
SSL_WRAP(CRYPTO, void, X509_STORE_CTX_set_verify_cb,
         (X509_STORE_CTX *ctx, X509_STORE_CTX_verify_cb verify), (ctx, verify))
SSL_WRAP(CRYPTO, int, X509_STORE_add_cert, (X509_STORE *xs, X509 *x), (xs, x))
SSL_WRAP(CRYPTO, X509_LOOKUP *, X509_STORE_add_lookup, (X509_STORE *v, X509_LOOKUP_METHOD *m),
         (v, m))
SSL_WRAP(CRYPTO, void, X509_STORE_free, (X509_STORE *xs), (xs))
SSL_WRAP(CRYPTO, X509_STORE *, X509_STORE_new, (void), ())
SSL_WRAP(CRYPTO, void, X509_STORE_set_check_revocation,
         (X509_STORE *xs, X509_STORE_CTX_check_revocation_fn checkRevocation),
         (xs, checkRevocation))
SSL_WRAP(CRYPTO, int, X509_STORE_up_ref, (X509_STORE *xs), (xs))
SSL_WRAP(CRYPTO, int, X509_check_host,
         (X509 *x, const char *chk, size_t chklen, unsigned int flags, char **peername),
         (x, chk, chklen, flags, peername))
SSL_WRAP(CRYPTO, int, X509_check_ip_asc, (X509 *x, const char *address, unsigned int flags),
         (x, address, flags))
SSL_WRAP(CRYPTO, int, X509_digest,
         (const X509 *data, const EVP_MD *type, unsigned char *md, unsigned int *len),
         (data, type, md, len))
SSL_WRAP(CRYPTO, void, X509_free, (X509 *a), (a))
SSL_WRAP(CRYPTO, const char *, X509_get_default_cert_dir, (void), ())
SSL_WRAP(CRYPTO, const char *, X509_get_default_cert_file, (void), ())
SSL_WRAP(CRYPTO, void *, X509_get_ext_d2i, (const X509 *x, int nid, int *crit, int *idx),
         (x, nid, crit, idx))
SSL_WRAP(CRYPTO, X509_NAME *, X509_get_issuer_name, (const X509 *a), (a))
SSL_WRAP(CRYPTO, X509_NAME *, X509_get_subject_name, (const X509 *a), (a))
SSL_WRAP(CRYPTO, long, X509_get_version, (const X509 *x), (x))
SSL_WRAP(CRYPTO, int, X509_verify_cert, (X509_STORE_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, const char *, X509_verify_cert_error_string, (long n), (n))
SSL_WRAP(CRYPTO, X509 *, d2i_X509, (X509 **a, const unsigned char **in, long len), (a, in, len))
SSL_WRAP(CRYPTO, X509 *, d2i_X509_AUX, (X509 **a, const unsigned char **in, long len),
         (a, in, len))
SSL_WRAP(CRYPTO, X509_NAME *, d2i_X509_NAME, (X509_NAME **a, const unsigned char **in, long len),
         (a, in, len))
SSL_WRAP(CRYPTO, int, i2d_X509, (const X509 *a, unsigned char **out), (a, out))
SSL_WRAP(CRYPTO, OPENSSL_STACK *, OPENSSL_sk_new_null, (void), ())
SSL_WRAP(CRYPTO, int, OPENSSL_sk_num, (const OPENSSL_STACK *st), (st))
SSL_WRAP(CRYPTO, void, OPENSSL_sk_pop_free, (OPENSSL_STACK *st, void (*func)(void *)), (st, func))
SSL_WRAP(CRYPTO, int, OPENSSL_sk_push, (OPENSSL_STACK *st, const void *data), (st, data))
SSL_WRAP(CRYPTO, void *, OPENSSL_sk_value, (const OPENSSL_STACK *st, int i), (st, i))

/* ---- ssl library ---- */
SSL_WRAP(SSL, int, OPENSSL_init_ssl, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings),
         (opts, settings))
SSL_WRAP(SSL, int, SSL_CIPHER_get_bits, (const SSL_CIPHER *c, int *algBits), (c, algBits))
SSL_WRAP(SSL, const char *, SSL_CIPHER_get_name, (const SSL_CIPHER *c), (c))
SSL_WRAP(SSL, int, SSL_CTX_check_private_key, (const SSL_CTX *ctx), (ctx))
SSL_WRAP(SSL, long, SSL_CTX_ctrl, (SSL_CTX *ctx, int cmd, long larg, void *parg),
         (ctx, cmd, larg, parg))
SSL_WRAP(SSL, void, SSL_CTX_free, (SSL_CTX *ctx), (ctx))
SSL_WRAP(SSL, X509_STORE *, SSL_CTX_get_cert_store, (const SSL_CTX *ctx), (ctx))
SSL_WRAP(SSL, SSL_CTX *, SSL_CTX_new, (const SSL_METHOD *meth), (meth))
SSL_WRAP(SSL, void, SSL_CTX_set_cert_store, (SSL_CTX *ctx, X509_STORE *store), (ctx, store))
SSL_WRAP(SSL, int, SSL_CTX_set_cipher_list, (SSL_CTX *ctx, const char *str), (ctx, str))
SSL_WRAP(SSL, uint64_t, SSL_CTX_set_options, (SSL_CTX *ctx, uint64_t op), (ctx, op))
SSL_WRAP(SSL, void, SSL_CTX_set_quiet_shutdown, (SSL_CTX *ctx, int mode), (ctx, mode))
SSL_WRAP(SSL, int, SSL_CTX_use_PrivateKey, (SSL_CTX *ctx, EVP_PKEY *pkey), (ctx, pkey))
SSL_WRAP(SSL, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX *ctx, const char *file, int type),
         (ctx, file, type))
SSL_WRAP(SSL, int, SSL_CTX_use_certificate, (SSL_CTX *ctx, X509 *x), (ctx, x))
SSL_WRAP(SSL, int, SSL_CTX_use_certificate_file, (SSL_CTX *ctx, const char *file, int type),
         (ctx, file, type))
SSL_WRAP(SSL, int, SSL_accept, (SSL *ssl), (ssl))
SSL_WRAP(SSL, int, SSL_connect, (SSL *ssl), (ssl))
SSL_WRAP(SSL, long, SSL_ctrl, (SSL *ssl, int cmd, long larg, void *parg), (ssl, cmd, larg, parg))
SSL_WRAP(SSL, void, SSL_free, (SSL *ssl), (ssl))
SSL_WRAP(SSL, const SSL_CIPHER *, SSL_get_current_cipher, (const SSL *s), (s))
SSL_WRAP(SSL, int, SSL_get_error, (const SSL *s, int retCode), (s, retCode))
SSL_WRAP(SSL, void *, SSL_get_ex_data, (const SSL *ssl, int idx), (ssl, idx))
SSL_WRAP(SSL, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
SSL_WRAP(SSL, SSL *, SSL_new, (SSL_CTX *ctx), (ctx))
SSL_WRAP(SSL, int, SSL_pending, (const SSL *s), (s))
SSL_WRAP(SSL, int, SSL_read, (SSL *ssl, void *buf, int num), (ssl, buf, num))
SSL_WRAP(SSL, void, SSL_set_accept_state, (SSL *s), (s))
SSL_WRAP(SSL, void, SSL_set_bio, (SSL *s, BIO *rbio, BIO *wbio), (s, rbio, wbio))
SSL_WRAP(SSL, void, SSL_set_connect_state, (SSL *s), (s))
SSL_WRAP(SSL, int, SSL_set_ex_data, (SSL *ssl, int idx, void *data), (ssl, idx, data))
SSL_WRAP(SSL, int, SSL_set_fd, (SSL *s, int fd), (s, fd))
SSL_WRAP(SSL, void, SSL_set_verify, (SSL *s, int mode, SSL_verify_cb callback), (s, mode, callback))
SSL_WRAP(SSL, int, SSL_shutdown, (SSL *s), (s))
SSL_WRAP(SSL, int, SSL_write, (SSL *ssl, const void *buf, int num), (ssl, buf, num))
SSL_WRAP(SSL, const SSL_METHOD *, TLS_method, (void), ())
