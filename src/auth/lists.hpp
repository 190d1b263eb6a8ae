#pragma once
// The snippet and word-list steps behind get_snippets, put_snippets, get_wordlist and
// put_wordlist: the local cache combined with the account service's copy. Every step answers a
// list, never an error; whether the service was reached is not told.
//
// Thread contract: awaited by command tasks on the runtime's workers. A step holds the kind's
// sync lock to its end, so a put never works from a version that another put is replacing.
// Reference arguments must stay alive until the awaited task ends.

#include <filesystem>
#include <string_view>
#include <vector>

#include "auth/sync_transport.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::auth {

// The next version of a list; the largest value stays, so a local edit is never older than the
// copies it replaces.
std::uint64_t next_version(std::uint64_t version);

// The cached list, or the service's copy when its version is greater (then also cached).
template <class T>
Task<std::vector<T>> get_list(SyncLink& link, const std::filesystem::path& tokens_path,
                              std::string_view kind);

// Stores `list` under the next version, pushes it when signed in, and answers the list now
// current (the service's after a conflict).
template <class T>
Task<std::vector<T>> put_list(SyncLink& link, const std::filesystem::path& tokens_path,
                              std::string_view kind, const std::vector<T>& list);

// The command bodies. A put's argument is read by the element rules first; a malformed one is
// refused before anything is read, written or sent.
Task<OrderedJson> get_snippets(SyncLink& link, const std::filesystem::path& tokens_path);
Task<OrderedJson> get_wordlist(SyncLink& link, const std::filesystem::path& tokens_path);
Task<Result<OrderedJson>> put_snippets(SyncLink& link, const std::filesystem::path& tokens_path,
                                       const OrderedJson& snippets);
Task<Result<OrderedJson>> put_wordlist(SyncLink& link, const std::filesystem::path& tokens_path,
                                       const OrderedJson& entries);

}  // namespace quillor::auth
