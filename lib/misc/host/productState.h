/*
 * The names under which the maker's products present themselves.
 */
#pragma once

extern "C" {
/* The product name, "Tarnex Palvorn"; a static text. */
const char *Product_GetName(void);

/* The product's short name, used for its data directories; a static text. */
const char *Product_GetShortName(void);

/*
 * The registry key of the product, "SOFTWARE\Tarnex, Inc.\<product name>" (registry key
 * syntax, '\' between the parts); made once per process, owned by this module.
 */
const char *Product_GetRegistryKey(void);
}
