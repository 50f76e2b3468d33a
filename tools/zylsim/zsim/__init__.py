"""The management-server simulator's modules; zylsim.py beside this folder starts it."""
