// sealimg -verify vrty_image [public_key_file] [-e exponent] [-tree]
// [-salt hex] [-root-signature sig.p7s cert.pem]: checks the magic, the header against the file's size, the
// zero padding of the header area and, when a verity superblock gives the
// data blocks, of the file system region after them, the signature
// (signature^e mod n is the SHA-256 digest of header bytes 0 to 102, mod n)
// with -tree the file system region against its hash tree, and with
// -root-signature the signature of the root hash against the certificate. The
// arguments are those after -verify. 0 after "VRTY image %s verified.\n"; 1 after one message per
// failed check; 2 when the arguments are wrong (the caller prints usage),
// with `unknown_option` set when an option it does not know was given.
#pragma once

int vrty_verify(int argc, char** argv, const char*& unknown_option);
