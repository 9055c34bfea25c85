// The "resources" set: the table of resources that other sets hand to pages
// by id, and closing one.
#include "platform/builtin/builtin.h"

namespace platform {

uint64_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  uint64_t rid = next_rid_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(rid);
  return found == resources_.end() ? nullptr : found->second;
}

bool ResourceTable::close(uint64_t rid) {
  std::shared_ptr<Resource> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto found = resources_.find(rid);
  if (found == resources_.end()) return false;
  dropped = std::move(found->second);
  resources_.erase(found);
  return true;
}

ResourceTable& resource_table() {
  static auto* table = new ResourceTable();  // lives until the process ends
  return *table;
}

Plugin resources_command_set() {
  return make_command_set("resources", {
      {"close", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(rid, integer_arg(call, "rid"));
         if (!resource_table().close(rid)) return make_error("resource id " + std::to_string(rid) + " is invalid");
         return nlohmann::json(nullptr);
       }},
  });
}

}  // namespace platform
