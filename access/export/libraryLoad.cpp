// Loading the library runs only static initialisers; all set-up happens in GrixZylAccess_Init.
