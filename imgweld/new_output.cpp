#include "new_output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The new file's path, for the signal handler; g_bPending says it exists.
char g_szPending[PATH_MAX];
volatile sig_atomic_t g_bPending = 0;

const int kCleanupSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

void RemovePendingAndDie(int iSignal) {
    if (g_bPending) unlink(g_szPending);
    // The signal is blocked until the handler returns; then it ends the process.
    signal(iSignal, SIG_DFL);
    raise(iSignal);
}

void SetPending(const std::string& strPath) {
    g_bPending = 0;
    if (strPath.size() >= sizeof g_szPending) return;  // open would have refused it
    memcpy(g_szPending, strPath.c_str(), strPath.size() + 1);
    g_bPending = 1;

    struct sigaction action = {};
    action.sa_handler = RemovePendingAndDie;
    sigemptyset(&action.sa_mask);
    for (int iSignal : kCleanupSignals) sigaddset(&action.sa_mask, iSignal);
    for (int iSignal : kCleanupSignals) {
        struct sigaction previous;
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        if (sigaction(iSignal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(iSignal, &action, nullptr);
    }
}

void ClearPending() { g_bPending = 0; }

// Follows symbolic links from strPath until a path that is none, existing
// or not. Relative link texts are relative to the link's directory.
INT32 FollowLinks(const std::string& strPath, std::string* pstrTarget) {
    std::string strCur = strPath;
    for (int i = 0; i < 40; i++) {  // the system's own limit on nested links
        char szLink[PATH_MAX];
        ssize_t n = readlink(strCur.c_str(), szLink, sizeof szLink);
        if (n < 0) {
            if (errno != EINVAL && errno != ENOENT) return -1;
            *pstrTarget = strCur;  // not a link, or nothing there yet
            return 0;
        }
        if (n == (ssize_t)sizeof szLink) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string strLink(szLink, n);
        size_t iSlash = strCur.rfind('/');
        strCur = strLink[0] == '/' || iSlash == std::string::npos ? strLink
                                                                   : strCur.substr(0, iSlash + 1) + strLink;
    }
    errno = ELOOP;
    return -1;
}

// Creates ".NAME.imgweld-PID-N" beside strTarget, a name no other file has
// (O_EXCL also refuses a link planted under it). Returns the descriptor or -1.
int MakeNewFile(const std::string& strTarget, std::string* pstrNewPath) {
    size_t iSlash = strTarget.rfind('/');
    std::string strDir = iSlash == std::string::npos ? "" : strTarget.substr(0, iSlash + 1);
    std::string strName = strTarget.substr(strDir.size());
    for (int n = 0; n < 100; n++) {
        std::string strSuffix = ".imgweld-" + std::to_string(getpid()) + "-" + std::to_string(n);
        // A long name is shortened so that the new one still fits a directory entry.
        size_t iRoom = NAME_MAX - 1 - strSuffix.size();
        *pstrNewPath = strDir + "." + strName.substr(0, iRoom) + strSuffix;
        // 0666 as a plain create: the umask and a default ACL apply.
        int fd = open(pstrNewPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the new file the old output's owner where the system lets us (root,
// or a group we belong to), and its permission bits.
INT32 TakeOverAttributes(int fd, const struct stat& stOld) {
    struct stat stNew;
    if (fstat(fd, &stNew) != 0) return -1;
    if ((stNew.st_uid != stOld.st_uid || stNew.st_gid != stOld.st_gid) &&
        fchown(fd, stOld.st_uid, stOld.st_gid) != 0 && fchown(fd, (uid_t)-1, stOld.st_gid) != 0) {
        // Another user's file: ours now, as any file we would write.
    }
    return fchmod(fd, stOld.st_mode & 0777);
}

}  // namespace

INT32 OpenNewOutput(const char* szOutput, NewOutput* pOut) {
    // A write beyond the file size limit then fails and is reported, instead
    // of ending the process with the new file left behind.
    signal(SIGXFSZ, SIG_IGN);

    struct stat st;
    bool bExists = stat(szOutput, &st) == 0;
    if (!bExists && errno != ENOENT) return -1;
    if (bExists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (bExists && !S_ISREG(st.st_mode)) {
        pOut->pFile = fopen(szOutput, "wb");
        return pOut->pFile ? 0 : -1;
    }
    // The rename needs only the folder; an output we may not write stays
    // refused, as an open for writing would refuse it.
    if (bExists && faccessat(AT_FDCWD, szOutput, W_OK, AT_EACCESS) != 0) return -1;

    if (FollowLinks(szOutput, &pOut->strTarget) != 0) return -1;
    int fd = MakeNewFile(pOut->strTarget, &pOut->strNewPath);
    if (fd < 0) return -1;
    SetPending(pOut->strNewPath);
    if ((bExists && TakeOverAttributes(fd, st) != 0) || !(pOut->pFile = fdopen(fd, "wb"))) {
        int iErr = errno;
        close(fd);
        unlink(pOut->strNewPath.c_str());
        ClearPending();
        pOut->strNewPath.clear();
        errno = iErr;
        return -1;
    }
    return 0;
}

INT32 CommitNewOutput(NewOutput* pOut) {
    FILE* pFile = pOut->pFile;
    pOut->pFile = nullptr;
    if (pOut->strNewPath.empty()) return fclose(pFile) == 0 ? 0 : -1;

    // On the disk before the rename, so that a crash leaves the old image or
    // the new one, never a renamed file without its bytes.
    bool bOk = fflush(pFile) == 0 && fsync(fileno(pFile)) == 0;
    int iErr = errno;
    if (fclose(pFile) != 0 && bOk) {
        bOk = false;
        iErr = errno;
    }
    if (bOk && rename(pOut->strNewPath.c_str(), pOut->strTarget.c_str()) != 0) {
        bOk = false;
        iErr = errno;
    }
    if (!bOk) unlink(pOut->strNewPath.c_str());
    ClearPending();
    pOut->strNewPath.clear();
    errno = iErr;
    return bOk ? 0 : -1;
}

void DiscardNewOutput(NewOutput* pOut) {
    if (pOut->pFile) fclose(pOut->pFile);
    pOut->pFile = nullptr;
    if (!pOut->strNewPath.empty()) unlink(pOut->strNewPath.c_str());
    ClearPending();
    pOut->strNewPath.clear();
}
