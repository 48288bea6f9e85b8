// The DATA_SOURCES section on its way between the settings page and the file.
#pragma once

#include <string>

#include "platform/errors.h"
#include "platform/text/json.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox {

// What the browser sees in place of a stored password, token or key.
inline constexpr std::string_view HIDDEN_SECRET = SECRET_MASK;

// The mapping with every non-empty value of a secret key (PWD, PASSWORD, KEYVAULT_PASSWORD, API_KEY, GITEA_TOKEN,
// BRIDGE_GITEA_TOKEN), at any depth, replaced by HIDDEN_SECRET.
Json hide_secrets(Json settings);

// The refusal to restore a stored secret for settings that would send it somewhere else.
class SecretDestinationChanged : public ValueError {
public:
    // Names the data source by the label that the administrator sees.
    static SecretDestinationChanged of_source(std::string_view label);
    // For the mail server's password, of which there is one.
    static SecretDestinationChanged of_mail();

private:
    using ValueError::ValueError;
};

// The posted settings of the source `key` with each HIDDEN_SECRET under a secret key replaced by the value that
// `stored` holds at the same place; by the empty text where it holds none. A stored secret goes only where it went
// before: throws SecretDestinationChanged when the posted settings hold a placeholder and differ from the stored
// ones in what says where the secrets go (the type, server, host, port, address, database, share, folder or
// program).
Json restore_secrets(Json posted, const Json& stored, const std::string& key);

// The same for each entry of a posted DATA_SOURCES mapping and the stored entry of its instance key.
Json restore_source_secrets(Json posted, const Json& stored);

// Instance keys trimmed and lower-cased, empty ones dropped; a falsy entry becomes an object; TYPE and LABEL are
// added when absent. Of keys that become equal, the later entry wins at the earlier one's place.
// Throws ValueError when the mapping or an entry is no object, or a TYPE is no text.
Json normalise_data_sources(const Json& mapping);

// The lower-cased, trimmed instance key under which a source is configured.
std::string normalise_instance_key(const std::string& key);

} // namespace tavrinox
