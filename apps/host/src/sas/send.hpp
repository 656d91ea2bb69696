// The one step both the broker and the direct request end with: SendSAS under the identity of
// the one who asked.
#pragma once

#include <functional>

#include "zelvo/common/error.hpp"

namespace zelvo::sas {

// Loads sas.dll from the system directory only and finds SendSAS ("sas_platform_unavailable"),
// impersonates through `impersonate` ("sas_identity_invalid" when it returns false), calls
// SendSAS(FALSE), reverts and unloads the library. If reverting fails the process ends at once:
// nothing may go on under the borrowed identity.
Status send_secure_attention(const std::function<bool()>& impersonate);

}  // namespace zelvo::sas
