/*
 * The directories where the maker's products keep machine-wide and per-user data.
 *
 * Machine-wide: the value "AppDataPath" of the product's registry key when it is set, else the
 * common application data folder (the directory named by GZA_COMMON_APPDATA, else /etc), in
 * both cases followed by "Tarnex". Per user: the user's application data folder
 * ($XDG_CONFIG_HOME, else ~/.config) followed by "Tarnex".
 *
 * Results are new strings, released with Mem_Free.
 */
#pragma once

extern "C" {
/* The machine-wide data directory, created when missing; NULL on failure. */
char *AppData_GetCommonDir(void);

/* The machine-wide directory joined with subdir (not created); NULL subdir: the directory. */
char *AppData_GetCommonSubdir(const char *subdir);

/*
 * The machine-wide directory's product subdirectory (the product's short name; created when
 * missing) joined with subdir (not created); NULL on failure.
 */
char *AppData_GetProductSubdir(const char *subdir);

/* The per-user data directory, created when missing; NULL when the user has no data folder. */
char *W32Util_GetAppDataPath(void);

/* The per-user directory joined with subdir (not created); NULL when there is none. */
char *AppData_GetUserSubdir(const char *subdir);
}
