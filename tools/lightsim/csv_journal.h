// The ordered write journal as CSV, one row per write call that reached an
// attribute, in arrival order:
//   seq,time_s,attribute,path,value,bytes,result,thread,tid
// time_s is scenario time; value is the decimal the bytes carry (empty if
// none); bytes are the exact bytes with \n and \\ escaped; result is the
// count the bench accepted or a negated errno; thread is "caller",
// "watcher #N" or "alternator #N".
#ifndef DREVIN_LIGHTSIM_CSV_JOURNAL_H
#define DREVIN_LIGHTSIM_CSV_JOURNAL_H

#include <string>

#include "run_record.h"

namespace lightsim {

std::string journal_csv(const run_record& rec);

}  // namespace lightsim

#endif
