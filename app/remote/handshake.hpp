#pragma once
// The remote client's side of the phone link's conversation: the answer to
// the PC's "hello", the completion of a pairing at "ready", the PC's refusals
// as sentences, and everything else handed on to the remote window.
#include <memory>
#include <string>
#include <string_view>

#include "app/remote/state.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app::remote {

// Base64 of the key's DER SubjectPublicKeyInfo (124 characters).
Result<std::string> export_public_key(const SecretKey& key);
// Base64 of the DER ECDSA P-256 / SHA-256 signature (RFC 6979 nonce) over `text`.
Result<std::string> sign_text(const SecretKey& key, std::string_view text);

enum class Handled { keep_going, end };

// One text frame from the PC. `outbox` is this connection's queue; `ready`
// becomes true when the frame was the PC's "ready".
Handled handle_remote_message(RemoteLink& link, const std::string& text, const std::shared_ptr<Outbox>& outbox,
                              const std::string& current_host, const std::string& fingerprint, bool& ready);

// The user's sentence for an error code of the PC; empty for codes the
// remote window handles itself.
std::string_view refusal_text(std::string_view code);

}  // namespace tallyhand::app::remote
