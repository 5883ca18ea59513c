/*
 * Gives the phone link its data protection on Linux: key-file protection over the environment's
 * default key directory, or the error from finding that directory, passed on unchanged.
 */
#include "app/phone/link.hpp"
#include "platform/linux/protect_linux.hpp"

namespace tallyhand::app::phone {

Result<std::shared_ptr<platform::DataProtection>> this_machine_protection(const Environment& env,
                                                                          platform::RandomSource& random) {
    auto key_dir = platform::default_protection_key_dir(env);
    if (!key_dir) return err(key_dir.error());
    return std::shared_ptr<platform::DataProtection>(std::make_shared<platform::KeyFileProtection>(*key_dir, random));
}

}  // namespace tallyhand::app::phone
