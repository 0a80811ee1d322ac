# Installation and packages of the programs.
