"""Domain data of the package (donnees_p2g.json)."""
