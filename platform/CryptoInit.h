// The crypto library set up for this program's own uses: the sealed
// password, the offline password check and the upgrade's signature. None
// of them takes anything from the system's OpenSSL configuration file (the
// program speaks no TLS), and reading that file is the larger part of the
// library's first use, which falls in the start (the saved password is
// opened before the login window shows). Any thread, any number of times;
// each unit calls it before its first use of the library.
#pragma once

void InitCrypto();
