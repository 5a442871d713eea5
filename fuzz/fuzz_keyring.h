#pragma once

// The root CA of fuzz/pki as a PEM text: the keyring the package harness
// trusts, and that the signed seed packages chain up to.
extern const char FuzzKeyringPem[];
