#include "table_check.h"

#include <unistd.h>

#include "user_place.h"

namespace teller {

bool table_cannot_be_had(std::string* why) {
    terv::PlaceSurvey s;
    terv::survey_user_object(terv::table_object_name, &s);
    if (s.fd >= 0) close(s.fd);
    if (s.chosen == terv::PlaceKind::none) {
        *why = s.fallback_why.reason;
        return true;
    }
    if (s.choice_stuck) {
        *why = std::string(s.fallback_path) + ": its choice lock is kept by a process that does not finish";
        return true;
    }
    return false;
}

}  // namespace teller
