/*
 * The per-user safe temporary directory: a directory below the temporary base that only its
 * owner (the current user) can enter, so that files placed there (the lock files of physical
 * drives) cannot be tampered with by other users.
 *
 * Candidates below the base B, for the user U: "B/tarnex-U", then existing directories
 * "B/tarnex-U-*", then new "B/tarnex-U-<random>". An existing candidate must be safe (a real
 * directory, no symbolic link, owned by the current user, with no access for group or
 * others); a missing one is made safe. A candidate that another user made, or that anyone
 * made too open, is passed over. The answer is remembered for the process and checked again
 * on every request.
 *
 * Returned paths are new strings, released with Mem_Free.
 */
#pragma once

extern "C" {
/*
 * The safe temporary directory, or NULL. With createTmpDir the preference "tmpDirectory" may
 * name the base; otherwise, and when it names no usable directory, the base is the system's
 * temporary directory ($TMPDIR, else /tmp), then the user's local data folder plus "Temp".
 */
char *File_GetSafeTmpDir(bool createTmpDir);

/* Whether a candidate can serve: it is a safe directory, or it was missing and was made so. */
bool FileAcceptSafeTmpDir(const char *dirName);

/*
 * The candidate base after expansion of "$" references, without one trailing '/', when it is
 * a directory the process may write into; else (and for NULL) NULL.
 */
char *FileGetUsableTmpDir(const char *dirName);

/* Test hook: forgets the remembered directory. */
void File_ResetSafeTmpDirForTest(void);
}
