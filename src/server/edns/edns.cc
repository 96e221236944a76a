/*
 * Holds the one shared BADVERS error that the inline version check returns.
 */
#include "server/edns/edns.h"

namespace edns {

const base::Error& ErrBadVers() {
  static const base::Error err = base::Error::Sentinel("EDNS0 BADVERS");
  return err;
}

}  // namespace edns
