// What a look at the host answers: yes, no, or that it cannot tell (a file
// that cannot be read, a process that /proc hides). Each caller decides
// what cannot tell means for it; none takes it for no.
#pragma once

enum Answer : unsigned char { kNo, kYes, kCannotTell };
