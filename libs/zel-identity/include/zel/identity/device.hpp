#pragma once
// Device identity and pairing in one include. What the host itself needs:
//   kid_of_public_key            (zel/identity/cose_sign1.hpp)
//   pairing_fingerprint_text     (zel/identity/device/pairing_code.hpp)
//   normalize_pairing_code, random_pairing_code, PairingCode
//   canonical_https_origin       (zel/identity/device/https_origin.hpp)
//   sign_device_auth_proof, sign_pairing_proof, sign_pairing_acceptance
//                                (zel/identity/device/device_message.hpp)
//   PairingError                 (zel/identity/device/pairing_error.hpp)
// The control plane's side (the pairing service, its store, audit and the
// operator objects) is test support: libs/zel-identity/tests/support.

#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/device/challenge.hpp"
#include "zel/identity/device/device_message.hpp"
#include "zel/identity/device/https_origin.hpp"
#include "zel/identity/device/pairing_code.hpp"
#include "zel/identity/device/pairing_error.hpp"
