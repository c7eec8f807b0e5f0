#include "filejob.h"

#include "entries.h"

using namespace plat;

bool jobput(filejob* j, const WIN32_FIND_DATAW& fd) {
  if (j->nfiles == FILESPERJOB ||
      !packentry(j->files, JOBBYTES, &j->used, fd))
    return false;
  j->nfiles++;
  return true;
}

bool jobget(const filejob* j, int* pos, WIN32_FIND_DATAW* fd) {
  return unpackentry(j->files, j->used, pos, fd);
}
