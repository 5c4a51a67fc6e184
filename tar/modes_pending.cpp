// Placeholders for the parts of tessel that are not built yet. Each one says
// so and ends the run with status 1; none of them pretends to work. Delete a
// function here when its real module (read.cpp, write.cpp, subst.cpp,
// util.cpp) lands.
#include "err.h"
#include "tessel.h"

void tar_mode_c(struct tessel *) { cvfe_errc(1, 0, "Option -c is not implemented yet"); }
void tar_mode_r(struct tessel *) { cvfe_errc(1, 0, "Option -r is not implemented yet"); }
void tar_mode_u(struct tessel *) { cvfe_errc(1, 0, "Option -u is not implemented yet"); }
void tar_mode_t(struct tessel *) { cvfe_errc(1, 0, "Option -t is not implemented yet"); }
void tar_mode_x(struct tessel *) { cvfe_errc(1, 0, "Option -x is not implemented yet"); }

// Path editing (subst.cpp, util.cpp).
void add_substitution(struct tessel *, const char *) {
  cvfe_errc(1, 0, "Option -s is not implemented yet");
}
void set_chdir(struct tessel *, const char *) { cvfe_errc(1, 0, "Option -C is not implemented yet"); }
// add_substitution above never stores a rule, so there is never a list to free.
void cleanup_substitution(struct tessel *) {}
