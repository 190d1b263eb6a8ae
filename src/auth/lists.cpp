#include "auth/lists.hpp"

#include <limits>

#include "auth/sync_envelope.hpp"
#include "auth/tokens.hpp"

namespace quillor::auth {
namespace {

// read_elements rejects a malformed argument before put_list takes the lock or changes the cache.
// The parsed list stays in this frame because put_list takes it by reference and uses it after
// suspending.
template <class T>
Task<Result<OrderedJson>> put_command(SyncLink& link, const std::filesystem::path& tokens_path,
                                      std::string_view kind, const OrderedJson& argument) {
  auto list = read_elements<T>(argument);
  if (!list) co_return Err(std::move(list).error());
  auto current = co_await put_list<T>(link, tokens_path, kind, *list);
  co_return list_to_json(current);
}

}  // namespace

// 7 becomes 8. Adding 1 to the largest value would wrap to 0 and make the edit look older than
// every other copy.
std::uint64_t next_version(std::uint64_t version) {
  return version == std::numeric_limits<std::uint64_t>::max() ? version : version + 1;
}

template <class T>
Task<std::vector<T>> get_list(SyncLink& link, const std::filesystem::path& tokens_path,
                              std::string_view kind) {
  auto guard = co_await link.caches.sync_lock(kind).lock();
  const auto token = read_access_token(tokens_path);
  auto cached = link.caches.load<T>(kind);
  if (!token) co_return std::move(cached.data);
  auto remote = co_await fetch_remote<T>(link, kind, *token);
  if (remote && remote->version > cached.version) {
    if (link.caches.save_for(token, kind, *remote)) co_return std::move(remote->data);
    // Another account was signed in meanwhile: the answer is that account's list.
    co_return std::move(link.caches.load<T>(kind).data);
  }
  co_return std::move(cached.data);
}

// The caches read the account from the same tokens.json, checked and written in one step.
template <class T>
Task<std::vector<T>> put_list(SyncLink& link, const std::filesystem::path& /*tokens_path*/,
                              std::string_view kind, const std::vector<T>& list) {
  auto guard = co_await link.caches.sync_lock(kind).lock();
  Versioned<T> next{next_version(link.caches.load<T>(kind).version), list};
  // Stored for the account signed in now, and sent only for it.
  const auto token = link.caches.save_for_signed_in(kind, next);
  if (!token) co_return list;
  auto current = co_await push_remote<T>(link, kind, *token, next);
  co_return std::move(current.data);
}

Task<OrderedJson> get_snippets(SyncLink& link, const std::filesystem::path& tokens_path) {
  auto list = co_await get_list<Snippet>(link, tokens_path, "snippets");
  co_return list_to_json(list);
}

Task<OrderedJson> get_wordlist(SyncLink& link, const std::filesystem::path& tokens_path) {
  auto list = co_await get_list<WordlistEntry>(link, tokens_path, "wordlist");
  co_return list_to_json(list);
}

Task<Result<OrderedJson>> put_snippets(SyncLink& link, const std::filesystem::path& tokens_path,
                                       const OrderedJson& snippets) {
  auto answer = co_await put_command<Snippet>(link, tokens_path, "snippets", snippets);
  co_return answer;
}

Task<Result<OrderedJson>> put_wordlist(SyncLink& link, const std::filesystem::path& tokens_path,
                                       const OrderedJson& entries) {
  auto answer = co_await put_command<WordlistEntry>(link, tokens_path, "wordlist", entries);
  co_return answer;
}

// The template bodies are in this source file and the header only declares them, so another
// element type needs its own get_list and put_list instantiations here to link.
template Task<std::vector<Snippet>> get_list<Snippet>(SyncLink&, const std::filesystem::path&,
                                                      std::string_view);
template Task<std::vector<WordlistEntry>> get_list<WordlistEntry>(SyncLink&,
                                                                  const std::filesystem::path&,
                                                                  std::string_view);
template Task<std::vector<Snippet>> put_list<Snippet>(SyncLink&, const std::filesystem::path&,
                                                      std::string_view,
                                                      const std::vector<Snippet>&);
template Task<std::vector<WordlistEntry>> put_list<WordlistEntry>(
    SyncLink&, const std::filesystem::path&, std::string_view, const std::vector<WordlistEntry>&);

}  // namespace quillor::auth
